#include "scanner/utf8.h"
