"""Region and zone records of the stand-in orchestrator."""


class Zone:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Zone(%r)" % self.name


class Region:
    def __init__(self, name):
        self.name = name
        self.zones = None

    def set_zones(self, zones):
        self.zones = zones
        for zone in zones:
            zone.region = self.name
        return self

    def __repr__(self):
        return "Region(%r, zones=%r)" % (self.name, self.zones)
