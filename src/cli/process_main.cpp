#include "cli/process_main.h"

#include "core/byte_writer.h"

namespace vex {

int processMain(int, char**, char**) {
  FdWriter out(1);
  (void)out.write("vex\n");
  (void)out.flush();
  return 0;
}

}  // namespace vex
