/*
 * Chooses the address a daemon advertises, writes it in angle brackets to the configured address
 * file, and derives a node identity from it. A failed write is logged and reported as an empty
 * path, not as an error.
 */
#include "server/address_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "locate/locate.h"

namespace server {

std::string advertisedAddr(std::string_view daemonAdvertised, std::string_view listenerAddr) {
  return std::string(daemonAdvertised.empty() ? listenerAddr : daemonAdvertised);
}

namespace {

// Creates or truncates path and writes text; 0 or the errno of the failure.
int writeWhole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string writeAddressFile(const velmarkit::config::Config& cfg, std::string_view advertised) {
  std::string path = locate::AddressFilePath(cfg);
  if (path.empty()) return {};
  std::string line = "<" + std::string(advertised) + ">\n";
  if (int e = writeWhole(path, line); e != 0) {
    base::LogWarn("could not write address file", {{"path", path}, {"err", base::ErrnoError(e).message()}});
    return {};
  }
  return path;
}

// With endpoint s1, "<host:9618?a=b>" becomes "host:9618?sock=s1". Without an endpoint name, or
// when no host and port can be read, the listener address is returned as it is.
std::string nodeIdentityFrom(std::string_view advertised, std::string_view endpointName,
                             std::string_view listenerAddr) {
  if (endpointName.empty()) return std::string(listenerAddr);
  std::string_view text = advertised;
  if (text.starts_with('<')) text.remove_prefix(1);
  if (auto gt = text.find('>'); gt != std::string_view::npos) text = text.substr(0, gt);
  if (auto q = text.find('?'); q != std::string_view::npos) text = text.substr(0, q);
  // The last colon, so that colons inside an IPv6 host stay with the host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(listenerAddr);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.empty() || port.empty()) return std::string(listenerAddr);
  std::string out;
  // 7 is the length of ":" plus "?sock=".
  out.reserve(host.size() + port.size() + endpointName.size() + 7);
  out.append(host).append(":").append(port).append("?sock=").append(endpointName);
  return out;
}

}  // namespace server
