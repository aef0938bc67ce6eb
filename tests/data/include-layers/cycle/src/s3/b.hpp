#pragma once
#include "src/s3/a.hpp"
