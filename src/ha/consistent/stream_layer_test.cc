#include "ha/consistent/stream_layer.h"
