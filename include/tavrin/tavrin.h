#pragma once
// tavrin, the door kit: everything a door may use, in one include. docs/kit/ is the guide.
#if __cplusplus < 202002L
#error "tavrin needs C++20 or later: compile with -std=c++20 or a later standard"
#endif
#include "tavrin/version.h"

#include "tavrin/adjusters.h"
#include "tavrin/caller.h"
#include "tavrin/clock.h"
#include "tavrin/door.h"
#include "tavrin/errors.h"
#include "tavrin/exit.h"
#include "tavrin/keys.h"
#include "tavrin/news.h"
#include "tavrin/format.h"
#include "tavrin/output.h"
#include "tavrin/pauses.h"
#include "tavrin/player_record.h"
#include "tavrin/record_file.h"
#include "tavrin/record_update.h"
#include "tavrin/session.h"
#include "tavrin/files.h"
#include "tavrin/locked_text_file.h"
#include "tavrin/shared_files.h"
#include "tavrin/text.h"
