"""Package data: the orchestrator cluster template of the corvane cloud."""
