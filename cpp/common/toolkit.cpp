#include "toolkit.hpp"
