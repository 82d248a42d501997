#pragma once
// A test program that links kest_refused_allocation allocates through functions of its own: the
// standard ones, except that a test can have one allocation refused, to see what becomes of a
// failure to get memory deep inside the code under test. The refusal is a std::bad_alloc, as a
// real one is, but with a text the test chooses.

#include <cstddef>
#include <string>

namespace kest_test {

// Whether this build can refuse: a sanitizer's allocator takes the place of the program's own
// allocation functions, so under one nothing is refused.
bool allocation_refusal_available();

// The next allocation of at least `bytes` bytes, on any thread, throws with `what` as its text.
void refuse_allocation_of(std::size_t bytes, std::string what);
// The next allocation of the calling thread, of any size, throws with `what` as its text.
void refuse_next_allocation_here(std::string what);
// Whether the refusal asked for last has happened (and so is spent).
bool allocation_refused();

}  // namespace kest_test
