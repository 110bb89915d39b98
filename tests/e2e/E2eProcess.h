#pragma once
// The end-to-end tests' names for the child-process launcher of tests/support.
#include "ChildProcess.h"

namespace e2e {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Clock;
using testsupport::DescribeStatus;

} // namespace e2e
