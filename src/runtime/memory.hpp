#pragma once

#include <cstdint>

/// Bytes of memory this process can be given: the machine's physical memory, or less when an
/// address-space or data limit of the process is lower. Sizes declared by untrusted input are
/// compared with it before anything is allocated for them.
std::uint64_t available_memory_bytes() noexcept;
