// Instantiates every module that validates and calls each exported function
// under small bounds: a few pages of memory, small tables, a short value
// stack and call depth, and little fuel. Traps are expected; a crash, a hang
// or memory past the bounds is a fault.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "rovel/collections/wasm/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovel::wasm;
  DecodeLimits lim;
  lim.max_depth = 64;
  lim.max_height = 256;
  lim.max_locals = 1'000;
  lim.max_table_size = 10'000;
  lim.max_segment_items = 10'000;
  auto m = DecodeModule(std::span<const uint8_t>(data, size), lim);
  if (!m) return 0;
  RuntimeOptions o;
  o.max_memory_pages = 16;
  o.max_table_entries = 1'000;
  o.max_stack_values = 20'000;
  o.max_call_depth = 200;
  // Every imported function is offered, returning zeros, so that modules
  // with imports run too.
  std::vector<HostImport> host;
  for (const Import& im : m->imports)
    if (im.kind == ExternKind::Func)
      host.push_back({im.module, im.name, m->types[im.func_type], [](const base::ContextPtr&, std::span<uint64_t> io) -> base::Status {
                        for (uint64_t& w : io) w = 0;
                        return {};
                      }});
  auto mod = std::make_shared<const Module>(std::move(*m));
  auto rt = std::make_shared<Runtime>(o);
  auto in = Instance::Make(rt, mod, host, base::Context::Background(), 20'000);
  if (!in) return 0;
  std::vector<uint64_t> io;
  for (const Export& e : mod->exports) {
    if (e.kind != ExternKind::Func) continue;
    const FuncType& t = mod->TypeOfFunc(e.index);
    io.assign(std::max<size_t>({t.params.size(), t.results.size(), 1}), 0);
    // Parameters from the module's last bytes, so that inputs steer them.
    for (size_t i = 0; i < t.params.size() && i < size; ++i) io[i] = uint64_t(data[size - 1 - i]) * 0x0101010101010101ull;
    (*in)->SetFuel(20'000);
    (void)(*in)->Call(base::Context::Background(), e.index, io);
    if ((*in)->MemorySize() > uint64_t(o.max_memory_pages) * 65'536) std::abort();
  }
  return 0;
}
