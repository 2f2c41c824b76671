#pragma once
// Where the server side of a call benchmark runs. With CFX_BENCH_SERVICE_CPU
// naming a CPU, the benchmark's service process and the raw peer that stands
// for it pin themselves there, while the client side stays where taskset put
// it: both sides of a pair then sit on their own cores whatever the scheduler
// would have chosen, and each pays the same wake-up across cores. Left unset,
// the server side shares the caller's CPUs.
#include <sched.h>

#include <cstdlib>

namespace cfxbench {

inline void PlaceServerSide() {
  const char* cpu = std::getenv("CFX_BENCH_SERVICE_CPU");
  if (cpu == nullptr || *cpu == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(cpu), &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace cfxbench
