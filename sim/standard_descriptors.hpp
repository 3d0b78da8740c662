// SPDX-License-Identifier: MIT
#pragma once

// Opens /dev/null on each of standard input, output and error that the
// caller left closed, so that no descriptor the service opens later lands
// there and is taken for one of them.
void fill_standard_descriptors();
