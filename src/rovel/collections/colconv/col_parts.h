// Which attributes of a record the columns hold: those whose value is a
// scalar literal (never a sealed value) and whose name is neither private
// nor sealed at rest (sealed, any letter case). The rest stays with the
// record (the remnant of a converted segment), sealed values as stored.
#pragma once

#include <string_view>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

template <typename Sealed>
bool toColumns(std::string_view name, std::string_view node, const Sealed& sealed) {
  return !wire::IsEncryptedNode(node) && wire::ScalarValue(node).has_value() && !IsPrivateAttribute(name) &&
         !sealed(name);
}

}  // namespace rovel::collections
