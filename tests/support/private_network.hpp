// Puts the calling process in a network namespace of its own, with only a loopback interface, so
// that test processes that each start a server on its fixed port never meet.
#pragma once

#include <initializer_list>
#include <string>

namespace test_support {

// Returns an empty text on success, else why it could not be done.
std::string EnterPrivateNetwork();

// In that network: every address of 198.18.0.0/24 and fd00::/64 but the first is a black hole,
// where a connect waits for an answer that never comes. Their packets leave by a link whose far
// end takes nothing. Empty on success, else why not.
std::string MakeBlackHoles();

// Runs each shell command in turn, quietly, until one fails. Empty when all succeeded, else the
// one that failed.
std::string RunEach(std::initializer_list<const char*> commands);

}  // namespace test_support
