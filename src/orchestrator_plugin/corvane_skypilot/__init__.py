"""Corvane's reservation service as the "corvane" cloud of the SkyPilot orchestrator.

Loading the package places the cluster template and the start-up hook (see stencilset), so
that every interpreter of the environment loads the plug-in from then on. Where the
orchestrator is importable it also registers the cloud's catalog as
sky.catalog.corvane_catalog and makes the orchestrator's global catalog functions answer for
the cloud (listmend).
"""

import sys

from corvane_skypilot import fleetvault, stencilset

__all__ = ["fleetvault", "stencilset"]

stencilset.install()


def _orchestrator_present():
    try:
        import sky.catalog  # noqa: F401
        import sky.clouds  # noqa: F401
    except ModuleNotFoundError as error:
        if (error.name or "").split(".")[0] == "sky":
            return False
        raise
    return True


if _orchestrator_present():
    import sky.catalog

    from corvane_skypilot import listmend, pricewell

    sys.modules["sky.catalog.corvane_catalog"] = pricewell
    sky.catalog.corvane_catalog = pricewell
    listmend.install()
    __all__ += ["listmend", "pricewell"]

    try:
        import sky.provision.common  # noqa: F401
        import sky.utils.status_lib  # noqa: F401
    except ModuleNotFoundError as error:
        if not (error.name or "").startswith("sky"):
            raise
    else:
        from corvane_skypilot import provisioner

        provisioner.install()
        __all__ += ["provisioner"]
