#pragma once
// What the tests of a failure that names a path check, and the unprivileged
// user their permission cases run as.
#include <gtest/gtest.h>

#include <string>

#include "fault_sweep.h"
#include "support/run_program.h"

namespace vex::testing {

// The failure names `named` on both streams: the detail line and the error
// line on standard error, and "error" and "detail" in the document.
inline void expectNamed(const std::string& err, const std::string& document, const std::string& error,
                        const std::string& named) {
  EXPECT_NE(err.find("vex: " + error + ": \"" + named + "\"\nerror: " + error + "\n"), std::string::npos) << err;
  EXPECT_EQ(jsonField(document, "error"), error) << document;
  EXPECT_EQ(jsonField(document, "detail"), named) << document;
}

inline RunOptions asNobody() {
  RunOptions nobody;
  nobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return nobody;
}

}  // namespace vex::testing
