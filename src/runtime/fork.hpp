#pragma once

#include <sys/types.h>

/// Makes a fork's child (os.fork, multiprocessing) start clean while other threads are inside a
/// run: no backend held by a thread that did not follow, no open Ctrl-C scope, the interpreter's
/// SIGINT handler back, the exit gate open and counting the forking thread alone, and no worker
/// or reserved address space of a run that stayed behind. Registered once per process; later
/// calls do nothing.
void register_fork_handlers();

/// This process's id: read once, and again in a fork's child (getpid makes a system call, which a
/// run too small to start a thread need not pay).
pid_t this_process() noexcept;
