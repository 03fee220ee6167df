// The host kernel interface, for code that runs on the host (the driver). The controls of the
// machine itself (fault injection, disk holds, the clock, the log read-back) are not part of it:
// they are in host/testing.h, for the tests and tools that run the machine.
#pragma once

#include "host/blkdev.h"
#include "host/bug.h"
#include "host/fs.h"
#include "host/list.h"
#include "host/mm.h"
#include "host/module.h"
#include "host/percpu_counter.h"
#include "host/printk.h"
#include "host/rbtree.h"
#include "host/sched.h"
#include "host/sync.h"
#include "host/time.h"
#include "host/types.h"
#include "host/uaccess.h"
