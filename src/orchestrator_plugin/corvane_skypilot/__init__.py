"""Corvane's reservation service as the "corvane" cloud of the SkyPilot orchestrator.

Loading the package places the cluster template and the start-up hook (see stencilset), so
that every interpreter of the environment loads the plug-in from then on.
"""

from corvane_skypilot import fleetvault, stencilset

__all__ = ["fleetvault", "stencilset"]

stencilset.install()
