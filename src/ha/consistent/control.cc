#include "ha/consistent/control.h"

#include "rovel/record.h"

namespace consistent {

std::shared_ptr<rovel::Rovel> HandleControlAs(ControlTarget&, const rovel::Rovel&, const TableGate&) {
  auto reply = rovel::Rovel::New();
  reply->InsertAttrBool("Result", false);
  reply->InsertAttrString("ErrorString", "not built yet");
  return reply;
}

}  // namespace consistent
