#pragma once
// CPU time and memory of this process and its children, for figures per GB or per session.

#include <sys/types.h>

namespace orvik::bench {

// CPU seconds (user and system) this process has used so far.
double cpu_self();
// CPU seconds of every child reaped so far, with their own reaped children.
double cpu_reaped_children();
// CPU seconds a running child has used so far; 0 once it is gone.
double cpu_of(pid_t pid);
// This process's resident set, KiB.
long rss_kib();

}  // namespace orvik::bench
