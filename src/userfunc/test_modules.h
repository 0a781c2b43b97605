// Small WebAssembly modules, as text for wat2wasm, that the user-function
// tests and benchmarks load: a linear scalar function, one that never returns,
// one whose start section never ends, and an integer sum aggregate.
#pragma once

#include <string>

namespace userfunc::testmodules {

// f(x) = x*mul+1 over one integer.
inline std::string Linear(int mul) {
  return R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param $a i32) (param $n i32) (param $res i32) (result i32)
    (i32.store (local.get $res) (i32.const 3))
    (i64.store offset=8 (local.get $res)
      (i64.add (i64.mul (i64.load offset=8 (local.get $a)) (i64.const )" +
         std::to_string(mul) + R"()) (i64.const 1)))
    (i32.const 0)))
)";
}

// A call never returns.
inline const char* const kSpin = R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param i32 i32 i32) (result i32) (loop $l (br $l)) (i32.const 0)))
)";

// Its start section never ends.
inline const char* const kStartSpins = R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func $spin (loop $l (br $l)))
  (start $spin)
  (func (export "rovel_udf_abi_version") (result i32) i32.const 1)
  (func (export "rovel_udf_call") (param i32 i32 i32) (result i32) (i32.const 0)))
)";

// The sum of the integer values; the state is one 64-bit integer.
inline const char* const kSum = R"((module
  (import "rovel_udf" "fuel" (func $fuel (param i32)))
  (memory (export "memory") 1)
  (func (export "rovel_udaf_abi_version") (result i32) i32.const 1)
  (func $get (param $s i32) (param $len i32) (result i64)
    (if (result i64) (i32.ge_u (local.get $len) (i32.const 8)) (then (i64.load (local.get $s))) (else (i64.const 0))))
  (func (export "rovel_udaf_init") (param $out i32) (param $cap i32) (result i32)
    (i64.store (local.get $out) (i64.const 0)) (i32.const 8))
  (func (export "rovel_udaf_fold") (param $s i32) (param $len i32) (param $v i32) (param $n i32) (param $out i32) (param $cap i32) (result i32)
    (local $i i32) (local $acc i64) (local $slot i32)
    (local.set $acc (call $get (local.get $s) (local.get $len)))
    (block $d (loop $l (br_if $d (i32.ge_u (local.get $i) (local.get $n)))
      (local.set $slot (i32.add (local.get $v) (i32.shl (local.get $i) (i32.const 4))))
      (if (i32.eq (i32.load (local.get $slot)) (i32.const 3))
        (then (local.set $acc (i64.add (local.get $acc) (i64.load offset=8 (local.get $slot))))))
      (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $l)))
    (i64.store (local.get $out) (local.get $acc)) (i32.const 8))
  (func (export "rovel_udaf_merge") (param $a i32) (param $al i32) (param $b i32) (param $bl i32) (param $out i32) (param $cap i32) (result i32)
    (i64.store (local.get $out) (i64.add (call $get (local.get $a) (local.get $al)) (call $get (local.get $b) (local.get $bl))))
    (i32.const 8))
  (func (export "rovel_udaf_result") (param $s i32) (param $len i32) (param $r i32) (result i32)
    (i32.store (local.get $r) (i32.const 3))
    (i64.store offset=8 (local.get $r) (call $get (local.get $s) (local.get $len)))
    (i32.const 0)))
)";

}  // namespace userfunc::testmodules
