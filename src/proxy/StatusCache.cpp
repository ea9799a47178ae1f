// The session's status text from api.php, asked for once per page and shared by its askers.
#include "proxy.h"
#include "ZeV/Api.h"

namespace quelvane {

StatusAction statusAction(const RefType& ref) {
    std::shared_ptr<StatusCell> cell = ref.sessionData.statusCacheCell->get();
    return [cell, ref] {
        // Holding the cell while asking makes concurrent askers share one api.php request.
        return cell->modify([&](std::optional<std::string>& status) {
            if (!status) status = requestApiStatusInventory(ref);
            return *status;
        });
    };
}

std::string getStatus(const RefType& ref) { return statusAction(ref)(); }

void prefetchStatus(const RefType& ref) { (void)getStatus(ref); }

}  // namespace quelvane
