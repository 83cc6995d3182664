// All mail records and their JSON readers and writers.
#pragma once

#include "mail/model/account.hpp"
#include "mail/model/message.hpp"
#include "mail/model/outgoing.hpp"
