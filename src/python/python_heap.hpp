#pragma once

/// Of `bytes` of number objects (floats and complex numbers, 32-byte blocks of the interpreter's
/// allocator) that a list is about to hold, those that the interpreter's allocator holds free now,
/// in memory, where it puts them first: its free blocks of that size, and its free pools, less one
/// arena's worth (the part of the newest arena that no pool has used yet is not in memory). A
/// list of numbers made again after the last one was let go finds the pools that a few objects
/// still keep, which the memory check would otherwise count again. Call with the interpreter lock
/// held; 0 where the allocator's figures cannot be read.
double python_free_number_bytes(double bytes) noexcept;
