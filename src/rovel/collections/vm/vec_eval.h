// Vector execution: a compiled stack program run over a batch of n rows at once,
// column by column, with attribute columns from a ColumnSource. The result equals,
// row for row, what the row interpreter gives for each record, or the engine gives
// up (null, false) and the caller evaluates the rows one by one. Giving up is the
// normal answer for whatever the engine does not cover; it has no errors of its own.
//
// Threads: one evaluation uses one VecScratch on one thread; the program and the
// source's columns are only read.
#pragma once

#include <cstdint>
#include <utility>

#include "rovel/collections/vm/program.h"
#include "rovel/collections/vm/vec.h"

namespace rovel::vm {

class Query;

// The query's program over n rows of `source`, with the budget n x 4,194,304. The
// result belongs to the scratch and is valid until its next evaluation or Release;
// a null scratch uses one kept per thread. (null, false) when the engine gives up.
std::pair<Vec*, bool> VecEval(const Query& q, ColumnSource* source, int64_t n, VecScratch* scratch);

// The driver behind VecEval, for callers that hold a program of their own (a script's
// stack program enters here too). Programs with statements run under row masks: an
// if or while narrows the live rows, stores into locals touch only live rows, and a
// row whose statement condition is neither true nor false ends as error, where the
// register form stops with a fault. break, continue and tail calls give up.
std::pair<Vec*, bool> execVec(const Program& p, Evaluator& ev, ColumnSource* source, int64_t n,
                              VecScratch& scratch, int64_t budget);

struct memberSet;
// Bit c set when the set holds the string of dictionary code c, in the scratch's
// reusable buffer of *words words; null when the dictionary cannot answer.
const uint64_t* memberCodes(const memberSet& set, const DictResolver& dict, VecScratch& scratch, int64_t* words);

// Script-mode work of one cell: its string's length / 64 (0 for masks and raw planes).
int64_t cellWork(const Vec& v, int64_t row);
// Whether any of the first n cells (only row 0 of a constant) is a string of 64 bytes
// or more; false for masks and raw planes.
bool hasChargedString(const Vec& v, int64_t n);

}  // namespace rovel::vm
