// The former name of http/extract.hpp, kept while endpoint code still
// includes it.
#pragma once

#include "http/extract.hpp"
