/*
 * Gives the protocol's errors a std::error_code form: a number from Error paired with one shared
 * category, which turns it into text.
 */
#include "socket5/auth.hpp"

#include <string>

namespace socket5 {
namespace {

class Socket5Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "socket5"; }

  std::string message(int code) const override {
    switch (static_cast<Error>(code)) {
      case Error::SocketVersionSupported:
        return "不支持该socket版本";
      case Error::CommandNotSupported:
        return "不支持该COMMAND命令";
      case Error::AddressTypeNotSupported:
        return "不支持该地址类型";
      case Error::MethodNotSupported:
        return "方法不支持 not auth";
    }
    // A number outside the enum still gets a text: 9 gives "socket5 error 9".
    return "socket5 error " + std::to_string(code);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Error codes are equal only if their categories are the same object; made on first use, it is
  // also ready when the constants below are initialized.
  static const Socket5Category category;
  return category;
}

std::error_code make_error_code(Error e) {
  return {static_cast<int>(e), ErrorCategory()};
}

const std::error_code ERROR_SOCKET_VERSION_SUPPORTED = Error::SocketVersionSupported;
const std::error_code ERROR_COMMAND_NOT_SUPPORTED = Error::CommandNotSupported;
const std::error_code ERRADDRESS_TYPE_NOT_SUPPORTED = Error::AddressTypeNotSupported;

std::error_code NewMethodNotSupportedError() {
  return Error::MethodNotSupported;
}

}  // namespace socket5
