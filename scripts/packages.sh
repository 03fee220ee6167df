# The Debian packages the project needs, in one place; sourced by scripts/demo, scripts/test and
# .ci/run. `vsm_install_packages build` installs what building and running vsm needs;
# `vsm_install_packages test` adds what the test suite, the benchmarks and the lock analysis need;
# `vsm_install_packages fuzz` what the control-device fuzzer (fuzz/run) needs besides.

# Building and running vsm.
VSM_BUILD_PACKAGES=(
  cmake ninja-build g++       # the build (CMake 3.25 or later, for the presets)
  libext2fs-dev comerr-dev    # the ext filesystem of the emulated host (libext2fs, com_err)
  libcli11-dev                # vsm's option parsing
  nlohmann-json3-dev          # vsm --json
  libxxhash-dev               # device digests of the verification
  liburing-dev                # the image-file disk's asynchronous I/O (io_uring)
  e2fsprogs                   # mke2fs and e2fsck around disk and backup images
  nbdkit nbdkit-plugin-dev    # vsm serve: the NBD server and the header of its plugin
)
# The test suite, the benchmarks and the lock analysis.
VSM_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  fdisk                       # sfdisk, for the tests' partition tables
  clang                       # scripts/thread-safety: Clang's -Wthread-safety over driver and host
  libnbd-bin fio qemu-utils   # the NBD clients of the vsm serve tests: nbdcopy and nbdinfo,
                              # fio's nbd engine, qemu-io
)
# The control-device fuzzer: Clang with compiler-rt's libFuzzer and sanitizer runtimes.
VSM_FUZZ_PACKAGES=(
  clang libclang-rt-dev
)

# Lists the packages of the given groups that are not installed.
vsm_missing_packages() {
  local group p
  local -a wanted=()
  for group in "$@"; do
    case $group in
      build) wanted+=("${VSM_BUILD_PACKAGES[@]}") ;;
      test) wanted+=("${VSM_BUILD_PACKAGES[@]}" "${VSM_TEST_PACKAGES[@]}") ;;
      fuzz) wanted+=("${VSM_BUILD_PACKAGES[@]}" "${VSM_FUZZ_PACKAGES[@]}") ;;
      *) echo "vsm_missing_packages: unknown group '$group'" >&2; return 2 ;;
    esac
  done
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done | sort -u
}

# Installs the missing packages of the given groups with apt-get (as root, or through sudo).
vsm_install_packages() {
  local -a missing
  mapfile -t missing < <(vsm_missing_packages "$@") || return
  ((${#missing[@]})) || return 0
  local -a as_root=()
  if ((EUID != 0)); then
    if command -v sudo >/dev/null; then
      as_root=(sudo)
    else
      echo "missing Debian packages; as root, run: apt-get install ${missing[*]}" >&2
      return 1
    fi
  fi
  echo "installing the missing Debian packages: ${missing[*]}" >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || return
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
