"""A small stand-in of the SkyPilot orchestrator package for the plug-in's tests.

It offers only what the plug-in uses of the orchestrator; tests copy it next to the plug-in
(its templates directory receives the cluster template).
"""

__version__ = "0.11.0-standin"
