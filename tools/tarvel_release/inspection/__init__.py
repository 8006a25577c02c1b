"""Inspecting a built installer: what the stub makes of its payload, and the whole report."""
