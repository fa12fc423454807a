#pragma once
#ifndef ZT_INTERNAL_SOUNDPACK
#error "soundpack/zip_util.h is internal to zt_soundpack"
#endif
// libzip errors as our Error values, and the one header fix-up libzip cannot do itself.
#include <string>
#include <zip.h>

#include "common/error.h"

namespace zt::soundpack {

Error open_error(int code, const std::string& path);
Error archive_error(zip_t* za);
Error file_error(zip_file_t* zf);

// Sets the DOS modification date and time of every entry of a finished archive to zero, in the
// central directory and in the local headers. libzip 1.7 takes times only as time_t, and no time_t
// gives the zero DOS date.
Status zero_entry_times(const std::string& path);

}  // namespace zt::soundpack
