// EXPECT_FAULT(statement, "message"): the statement throws tarnel_ir::Fault
// with exactly that message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ir/fault.h"

// Runs the statement inside a try block and records a non-fatal failure if it returns normally or
// throws a Fault with other text, so the test goes on. An exception of another type is not caught
// and leaves the macro.
#define EXPECT_FAULT(statement, message)                                        \
  do {                                                                          \
    try {                                                                       \
      statement;                                                                \
      ADD_FAILURE() << "no fault from: " #statement;                            \
    } catch (const ::tarnel_ir::Fault& tarnel_fault_) {                         \
      EXPECT_EQ(std::string(tarnel_fault_.what()), std::string(message)) << #statement; \
    }                                                                           \
  } while (0)
