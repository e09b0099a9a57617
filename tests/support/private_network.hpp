// Puts the calling process in a network namespace of its own, with only a loopback interface, so
// that test processes that each start a server on its fixed port never meet.
#pragma once

#include <string>

namespace test_support {

// Returns an empty text on success, else why it could not be done.
std::string EnterPrivateNetwork();

}  // namespace test_support
