#pragma once
#include "src/s3/b.hpp"
