#pragma once
#include "src/s3/client.hpp"
