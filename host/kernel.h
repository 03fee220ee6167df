// The whole host kernel interface, for code that runs on the host (the driver, its tests).
#pragma once

#include "host/blkdev.h"
#include "host/fault.h"
#include "host/fs.h"
#include "host/list.h"
#include "host/mm.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/rbtree.h"
#include "host/sched.h"
#include "host/sync.h"
#include "host/types.h"
#include "host/uaccess.h"
