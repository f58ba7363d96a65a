#pragma once

// Where this product keeps what the OS layer is only given as paths.

#include <string>

namespace tarnwick::utils {

// The CA bundle (PEM) that HTTPS trusts instead of the system's store: $TARNWICK_CA_BUNDLE
// (tests and the demo), empty when unset.
std::string TrustedCaBundle();

// The user's private directory for downloaded profiles, with a final '/', created when
// missing: $TARNWICK_TEMP_DIR, else $XDG_RUNTIME_DIR/tarnwick, else ~/.cache/tarnwick/tmp.
// Throws std::runtime_error as platform::PrivateTempDir does.
std::string ProfileTempDir();

}  // namespace tarnwick::utils
