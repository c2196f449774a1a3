#pragma once

// The size errors of every backend, worded in one place. A user who forgot a setter hears which
// one, not only that two sizes differ.

namespace Backend {

/// The setters a backend has been called with since it was made.
struct Setup {
  bool unitary = false;
  bool input_state = false;
};

/// "Matrix/input state sizes mismatch": the input does not fit the unitary.
[[noreturn]] void throw_size_mismatch();
/// The same, followed by the setters `setup` has never seen, if any.
[[noreturn]] void throw_size_mismatch(Setup setup);
/// Refuses to draw from an input state never set, naming the unitary too when it is missing.
[[noreturn]] void throw_no_input_state(Setup setup);

}  // namespace Backend
