#pragma once
// libzip errors as our Error values, and the one header fix-up libzip cannot do itself.
#include <string>
#include <zip.h>

#include "common/error.h"

namespace zt::soundpack {

Error openError(int code, const std::string& path);
Error archiveError(zip_t* za);
Error fileError(zip_file_t* zf);

// Sets the DOS modification date and time of every entry of a finished archive to zero, in the
// central directory and in the local headers. libzip 1.7 takes times only as time_t, and no time_t
// gives the zero DOS date.
Status zeroEntryTimes(const std::string& path);

}  // namespace zt::soundpack
