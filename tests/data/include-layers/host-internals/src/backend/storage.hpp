#pragma once
#include "host/cli/args.hpp"
