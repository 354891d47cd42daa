# SPDX-License-Identifier: MIT
"""The model checker of programs sharing a simulated camera."""
