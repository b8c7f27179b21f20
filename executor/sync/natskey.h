// The NATS user keys live in core, where broker drivers reach them too.
#pragma once
#include "executor/core/natskey.h"
