/*
 * Lets tests running as root meet ordinary file permission errors, by dropping the capabilities
 * that bypass them for the object's lifetime.
 */
#include "tests/support/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

struct Caps {
  // Pid 0 means the calling thread, so construct and destroy the object on the same one.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

Caps get() {
  Caps caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0)
    throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
  return caps;
}

void set(Caps& caps) {
  if (::syscall(SYS_capset, &caps.header, caps.data) != 0)
    throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
}

constexpr unsigned bit(int cap) { return 1u << (cap % 32); }

}  // namespace

WithoutFileOverrides::WithoutFileOverrides() {
  if (::geteuid() != 0) return;
  Caps caps = get();
  saved_effective_[0] = caps.data[0].effective;
  saved_effective_[1] = caps.data[1].effective;
  // These capabilities are numbered 1 to 3, so the mask is 2 | 4 | 8 = 14 in the first word. The
  // permitted set stays untouched, which lets the destructor raise them again.
  caps.data[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH) | bit(CAP_FOWNER));
  set(caps);
  changed_ = true;
}

WithoutFileOverrides::~WithoutFileOverrides() {
  if (!changed_) return;
  // An exception leaving a destructor would end the process.
  try {
    Caps caps = get();
    caps.data[0].effective = saved_effective_[0];
    caps.data[1].effective = saved_effective_[1];
    set(caps);
  } catch (...) {
  }
}

}  // namespace testsupport
