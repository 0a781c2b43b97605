// Daemon address texts: "<host:port?key=value&...>rest". Reads an address into
// its parts, reads only its shared-port identifier, splits broker contacts,
// encodes parameter values and keys, and sets one parameter of an address.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace tolvan::addresses {

struct QRBContact {
  std::string BrokerAddr;  // without angle brackets
  std::string QRBID;
  std::string Raw;  // the entry as it stood in the list
};

struct AddressInfo {
  std::string Raw;
  std::string HostPort;
  std::string Host;
  std::string Port;
  std::string SharedPortID;
  std::vector<QRBContact> QRBContacts;
  std::string PrivAddr;
  std::string PrivNet;
  std::string Alias;
  bool NoUDP = false;
  std::vector<std::string> Addrs;  // empty when "addrs" is absent or empty
  std::map<std::string, std::string> Params;

  bool IsQRB() const { return !QRBContacts.empty(); }
};

// The parsed address; on a bad percent escape the error, with what was read
// before it (an address whose parameters fail still names its host and port).
struct ParsedAddress {
  AddressInfo info;
  std::optional<base::Error> err;
};
ParsedAddress ParseAddress(std::string_view text);

// (host:port, shared-port identifier, found).
std::tuple<std::string, std::string, bool> ParseVelmarAddress(std::string_view text);
// (broker address, identifier, accepted).
std::tuple<std::string, std::string, bool> SplitQRBContact(std::string_view text);
bool BrokerIsQRB(std::string_view brokerAddr);
bool IsValidSharedPortID(std::string_view id);

// Bytes outside letters, digits and "-._:[]#+" become "%xx" (lower-case hex).
std::string EncodeParamValue(std::string_view text);
// The address with the parameter `key` set to `value`; an existing pair with the
// same canonical key is dropped. The key is encoded as values are, so a key
// holding a separator cannot change the address's structure.
std::string WithParam(std::string_view address, std::string_view key, std::string_view value);

// Percent-decoding as the reader does it ("+" stays "+").
base::Result<std::string> urlDecode(std::string_view text);

}  // namespace tolvan::addresses
