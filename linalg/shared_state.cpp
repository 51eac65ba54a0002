#include "linalg/shared_state.h"

namespace pbm {

SharedState &shared_state() {
    // Constructed on first use (thread-safe since C++11) and kept for the process.
    static SharedState state;
    return state;
}

} // namespace pbm
