#include "tolvan/addresses/addresses.h"

#include <array>

#include "base/ascii.h"
#include "base/format.h"

namespace tolvan::addresses {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

struct KnownKey {
  std::string_view lower;
  std::string_view canonical;
};
constexpr std::array<KnownKey, 7> kKnownKeys{{{"sock", "sock"},
                                             {"qrbid", "QRBID"},
                                             {"privaddr", "PrivAddr"},
                                             {"privnet", "PrivNet"},
                                             {"alias", "alias"},
                                             {"noudp", "noUDP"},
                                             {"addrs", "addrs"}}};

// The table spelling of a known key, else the key unchanged.
std::string canonicalAddressKey(std::string_view key) {
  std::string l = base::AsciiLower(key);
  for (const auto& k : kKnownKeys)
    if (k.lower == l) return std::string(k.canonical);
  return std::string(key);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> splitParamPairs(std::string_view query) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '&' || query[i] == ';') {
      if (i > start) out.push_back(query.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool paramByteIsSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '[' || c == ']' || c == '#' || c == '+';
}

bool needsAnyEscape(std::string_view s) {
  for (unsigned char c : s)
    if (!paramByteIsSafe(c)) return true;
  return false;
}

std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// The pair's key, decoded when it decodes, else as written.
std::string pairKey(std::string_view pair) {
  std::string_view key = pair.substr(0, pair.find('='));
  auto decoded = urlDecode(key);
  return decoded ? *decoded : std::string(key);
}

struct SplitAddress {
  std::string open, hostPort, query, close, rest;
  bool hasQuery = false;
};

SplitAddress splitAddress(std::string_view address) {
  SplitAddress a;
  std::string_view s = trim(address);
  std::string_view body = s;
  if (!s.empty() && s.front() == '<') {
    size_t gt = s.find('>');
    if (gt != std::string_view::npos) {
      a.open = "<";
      a.close = ">";
      body = s.substr(1, gt - 1);
      a.rest = std::string(s.substr(gt + 1));
    }
  }
  size_t q = body.find('?');
  if (q == std::string_view::npos) {
    a.hostPort = std::string(body);
  } else {
    a.hostPort = std::string(body.substr(0, q));
    a.query = std::string(body.substr(q + 1));
    a.hasQuery = true;
  }
  return a;
}

}  // namespace

base::Result<std::string> urlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::unexpected(base::Errorf("invalid URL escape {}", base::Quote(text.substr(i, 3))));
    }
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return std::unexpected(base::Errorf("invalid URL escape {}", base::Quote(text.substr(i, 3))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

ParsedAddress ParseAddress(std::string_view text) {
  ParsedAddress r;
  AddressInfo& a = r.info;
  a.Raw = std::string(text);
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  if (size_t gt = s.find('>'); gt != std::string_view::npos) s = s.substr(0, gt);
  std::string_view params;
  bool hasParams = false;
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    params = s.substr(q + 1);
    s = s.substr(0, q);
    hasParams = true;
  }
  a.HostPort = std::string(s);
  std::tie(a.Host, a.Port) = splitHostPort(s);

  if (hasParams && !params.empty()) {
    for (std::string_view pair : splitParamPairs(params)) {
      size_t eq = pair.find('=');
      std::string_view rawKey = pair.substr(0, eq);
      std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      auto key = urlDecode(rawKey);
      if (!key) {
        r.err = base::Error::Wrap(fmt::format("address: bad url-encoding in key {}", base::Quote(rawKey)),
                                  key.error());
        break;
      }
      auto value = urlDecode(rawValue);
      if (!value) {
        r.err = base::Error::Wrap(fmt::format("address: bad url-encoding in value {}", base::Quote(rawValue)),
                                  value.error());
        break;
      }
      a.Params[canonicalAddressKey(*key)] = std::move(*value);
    }
  }

  auto param = [&](const char* k) -> std::string {
    auto it = a.Params.find(k);
    return it == a.Params.end() ? std::string() : it->second;
  };
  a.SharedPortID = param("sock");
  a.PrivAddr = param("PrivAddr");
  a.PrivNet = param("PrivNet");
  a.Alias = param("alias");
  a.NoUDP = a.Params.count("noUDP") > 0;
  if (std::string addrs = param("addrs"); !addrs.empty()) {
    size_t start = 0;
    for (;;) {
      size_t plus = addrs.find('+', start);
      a.Addrs.push_back(addrs.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  }
  std::string qrb = param("QRBID");
  size_t i = 0;
  while (i < qrb.size()) {
    size_t b = qrb.find_first_not_of(kBlanks, i);
    if (b == std::string::npos) break;
    size_t e = qrb.find_first_of(kBlanks, b);
    if (e == std::string::npos) e = qrb.size();
    std::string entry = qrb.substr(b, e - b);
    auto [broker, id, ok] = SplitQRBContact(entry);
    if (ok) a.QRBContacts.push_back(QRBContact{std::move(broker), std::move(id), std::move(entry)});
    i = e;
  }
  return r;
}

std::tuple<std::string, std::string, bool> ParseVelmarAddress(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  if (size_t gt = s.find('>'); gt != std::string_view::npos) s = s.substr(0, gt);
  size_t q = s.find('?');
  if (q == std::string_view::npos) return {std::string(s), "", false};
  std::string hostPort(s.substr(0, q));
  std::string_view params = s.substr(q + 1);
  size_t start = 0;
  for (;;) {
    size_t amp = params.find('&', start);
    std::string_view pair = params.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (pair.starts_with("sock=")) {
      std::string_view id = pair.substr(5);
      id = id.substr(0, id.find('?'));
      if (id.empty()) return {hostPort, "", false};
      return {hostPort, std::string(id), true};
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return {hostPort, "", false};
}

std::tuple<std::string, std::string, bool> SplitQRBContact(std::string_view text) {
  std::string_view s = trim(text);
  size_t hash = s.rfind('#');
  if (hash == std::string_view::npos) return {"", "", false};
  std::string_view broker = trim(s.substr(0, hash));
  std::string_view id = trim(s.substr(hash + 1));
  if (broker.size() > 1 && broker.front() == '<' && broker.back() == '>') broker = broker.substr(1, broker.size() - 2);
  if (broker.empty() || id.empty()) return {"", "", false};
  return {std::string(broker), std::string(id), true};
}

bool BrokerIsQRB(std::string_view brokerAddr) { return brokerAddr.find('#') != std::string_view::npos; }

bool IsValidSharedPortID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string EncodeParamValue(std::string_view text) {
  if (!needsAnyEscape(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (paramByteIsSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string WithParam(std::string_view address, std::string_view key, std::string_view value) {
  SplitAddress a = splitAddress(address);
  std::string newPair = EncodeParamValue(key) + "=" + EncodeParamValue(value);
  std::string query;
  if (!a.hasQuery) {
    query = newPair;
  } else {
    std::string canon = canonicalAddressKey(key);
    for (std::string_view pair : splitParamPairs(a.query)) {
      if (canonicalAddressKey(pairKey(pair)) == canon) continue;
      query.append(pair);
      query.push_back('&');
    }
    query += newPair;
  }
  return a.open + a.hostPort + "?" + query + a.close + a.rest;
}

}  // namespace tolvan::addresses
