"""The parts of scripts/exclude-refused: what pack refuses and where its
patterns reach."""
