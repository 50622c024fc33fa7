#!/usr/bin/perl
# Writes the small MaxMind databases the visit analytics tests read (Debian package
# libmaxmind-db-writer-perl). Usage: make_geo_dbs.pl OUTDIR
#   city.mmdb        database_type "GeoIP2-City"
#   city-lower.mmdb  database_type "geolite2-city" (the city level named in lower case only)
#   country.mmdb     database_type "GeoLite2-Country"
#   v4-only.mmdb     database_type "GeoIP2-City", an IPv4 tree
# The networks are documentation and loopback ranges, which the writer drops unless
# remove_reserved_networks => 0. In the IPv6 trees IPv4 lives at ::/96, and
# alias_ipv6_to_ipv4 makes ::ffff:a.b.c.d find it.
use utf8;
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $outdir = shift or die "usage: $0 OUTDIR\n";

# Every map key anywhere in a record needs a type.
my %types = (
    city         => 'map',
    continent    => 'map',
    country      => 'map',
    names        => 'map',
    subdivisions => [ 'array', 'map' ],
    geoname_id   => 'uint32',
    iso_code     => 'utf8_string',
    code         => 'utf8_string',
    en           => 'utf8_string',
    de           => 'utf8_string',
);

sub new_tree {
    my ($type, $ip_version) = @_;
    return MaxMind::DB::Writer::Tree->new(
        ip_version               => $ip_version,
        record_size              => 28,
        database_type            => $type,
        languages                => [ 'en', 'de' ],
        description              => { en => "Test $type database" },
        map_key_type_callback    => sub { $types{ $_[0] } },
        alias_ipv6_to_ipv4       => $ip_version == 6 ? 1 : 0,
        remove_reserved_networks => 0,
    );
}

my %eu = ( code => 'EU', geoname_id => 6255148, names => { en => 'Europe' } );
my %gb = ( iso_code => 'GB', geoname_id => 2635167, names => { en => 'United Kingdom' } );
my %de = ( iso_code => 'DE', geoname_id => 2921044, names => { en => 'Germany', de => 'Deutschland' } );
my %at = ( iso_code => 'AT', names => { en => 'Austria' } );

my %city_records = (
    '203.0.113.0/24' => {
        city => { names => { en => 'London' } }, continent => \%eu, country => \%gb,
        subdivisions => [ { iso_code => 'ENG', names => { en => 'England' } } ],
    },
    '2001:db8::/32' => {
        city => { names => { en => 'Berlin', de => 'Berlin' } }, continent => \%eu, country => \%de,
        subdivisions => [ { iso_code => 'BE', names => { en => 'Land Berlin' } } ],
    },
    # A subdivision with an empty code: its name is the region.
    '192.0.2.0/25' => {
        city => { names => { en => 'München' } }, continent => \%eu, country => \%de,
        subdivisions => [ { iso_code => '', names => { en => 'Bavaria' } } ],
    },
    # No subdivisions at all.
    '192.0.2.128/25' => {
        city => { names => { en => 'Vaduz' } }, continent => \%eu, country => { iso_code => 'LI' },
    },
    # Two subdivisions: the last one is the most specific.
    '198.51.100.0/24' => {
        city => { names => { en => 'Graz' } }, continent => \%eu, country => \%at,
        subdivisions => [ { iso_code => 'ST', names => { en => 'Styria' } },
                          { iso_code => 'GU', names => { en => 'Graz-Umgebung' } } ],
    },
    # Empty texts everywhere: nothing to report.
    '100.64.0.0/10' => {
        city => { names => { en => '' } }, continent => { code => '' }, country => { iso_code => '' },
        subdivisions => [ { iso_code => '', names => { en => '' } } ],
    },
    # Loopback: a lookup that resolved "localhost" would land here.
    '127.0.0.0/8' => {
        city => { names => { en => 'Loopback' } }, continent => { code => 'XX' }, country => { iso_code => 'XL' },
    },
);

my %country_records = (
    '198.51.100.0/24' => { continent => \%eu, country => \%de },
    '203.0.113.0/24'  => { continent => \%eu, country => \%gb },
    '127.0.0.0/8'     => { continent => { code => 'XX' }, country => { iso_code => 'XL' } },
);

sub write_db {
    my ($file, $type, $ip_version, $records) = @_;
    my $tree = new_tree($type, $ip_version);
    for my $net (sort keys %$records) {
        next if $ip_version == 4 && $net =~ /:/;
        $tree->insert_network($net, $records->{$net});
    }
    open my $fh, '>:raw', "$outdir/$file" or die "$outdir/$file: $!";
    $tree->write_tree($fh);
    close $fh or die "$outdir/$file: $!";
}

write_db('city.mmdb', 'GeoIP2-City', 6, \%city_records);
write_db('city-lower.mmdb', 'geolite2-city', 6, \%city_records);
write_db('country.mmdb', 'GeoLite2-Country', 6, \%country_records);
write_db('v4-only.mmdb', 'GeoIP2-City', 4, \%city_records);
print "wrote $outdir\n";
