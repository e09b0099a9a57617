/*
 * Builds the server and gives it the main thread, which Run keeps.
 */
#include "socket5/socket5.hpp"

int main() {
  const socket5::Socket5Server server{LISTEN_PORT, LISTEN_IP};
  server.Run();
}
