// Asio's private and protected members that the Linux runtime reaches, in Asio's scheduler, its
// epoll reactor and its sockets. An explicit instantiation does not check access, so one of
// Expose hands out a member's pointer through a friend function found by a tag of its own:
// `object.*MemberOf(asio_members::Tag{})`. Each tag and its instantiation come from
// HELPER_ASIO_MEMBER, used at namespace scope where the member is needed; the tags share this
// namespace, where the friend functions are.
#pragma once

namespace helper::asio_members {

template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto MemberOf(Tag) { return Member; }
};

}  // namespace helper::asio_members

#define HELPER_ASIO_MEMBER(Tag, member)  \
  namespace helper::asio_members {       \
  struct Tag {                           \
    friend constexpr auto MemberOf(Tag); \
  };                                     \
  template struct Expose<member, Tag>;   \
  }
