#pragma once
// The hosted connection: everything a caller needs to talk to the hosted service.
#include "hosted/client.hpp"
#include "hosted/identity.hpp"
#include "hosted/records.hpp"
