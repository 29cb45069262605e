// How an operator starts or restarts the server, said wherever a sentence
// asks for it: the package's service first, then a server run by hand.
#pragma once

#include <string_view>

namespace halvora {

inline constexpr std::string_view kStartTheServer =
    "`systemctl enable --now halvora` where the package is installed, else `halvora server "
    "--config <path>`";

inline constexpr std::string_view kRestartTheServer =
    "`systemctl restart halvora` where the package is installed, else `halvora server --config "
    "<path>` again";

}  // namespace halvora
