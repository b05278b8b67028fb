// Umbrella header for packages that build shards and packs for tessivorn.
#ifndef TESSIVORN_TESSIVORN_H
#define TESSIVORN_TESSIVORN_H
#include "common.h"
#include "views.h"
#include "tape_record.h"
#include "shard.h"
#include "pack.h"
#endif
