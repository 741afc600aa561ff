#!/usr/bin/env python3
"""The ROS message package's RobotSample.msg, turned into IDL by ROS 2's own
interface tools (rosidl translate), against the type dds_bridge publishes:
the same members, in the same order, of the same types, once ROS's names
are mangled as ROS 2 puts them on the wire (pkg::msg::Name travels as
pkg::msg::dds_::Name_)."""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def members(idl_text, struct):
    """(type, name) of each member of struct, comments and annotations left out."""
    text = re.sub(r'@verbatim\s*\((?:[^()"]|"(?:[^"\\]|\\.)*")*\)', '', idl_text)
    text = re.sub(r'//[^\n]*', '', text)
    found = re.search(r'struct\s+' + re.escape(struct) + r'\s*\{(.*?)\};', text, re.S)
    if not found:
        sys.exit(f'no struct {struct} in:\n{idl_text}')
    out = []
    for decl in found.group(1).split(';'):
        decl = ' '.join(decl.split())
        if decl:
            kind, name = decl.rsplit(' ', 1)
            out.append((kind, name))
    return out


def wire_name(ros_type):
    """std_msgs::msg::Header -> std_msgs::msg::dds_::Header_; basic types stay."""
    parts = ros_type.split('::')
    if len(parts) == 3 and parts[1] == 'msg':
        return f'{parts[0]}::msg::dds_::{parts[2]}_'
    return ros_type


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--package', required=True, help='ros/dromvel_qeb_msgs')
    parser.add_argument('--bridge-idl', required=True, help="the bridge's IDL")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(['rosidl', 'translate', '--to', 'idl', '-o', out, 'dromvel_qeb_msgs',
                        f'{args.package}:msg/RobotSample.msg'], check=True, stdout=subprocess.DEVNULL)
        from_msg = members((Path(out) / 'msg' / 'RobotSample.idl').read_text(), 'RobotSample')
    published = members(Path(args.bridge_idl).read_text(), 'RobotSample_')
    expected = [(wire_name(kind), name) for kind, name in from_msg]
    if len(expected) != 18:
        sys.exit(f'RobotSample.msg gives {len(expected)} members, not 18: {expected}')
    if expected != published:
        for i in range(max(len(expected), len(published))):
            a = expected[i] if i < len(expected) else None
            b = published[i] if i < len(published) else None
            if a != b:
                print(f'member {i}: RobotSample.msg has {a}, the bridge publishes {b}')
        sys.exit(1)
    # The nested header is ROS's own Header, as the bridge's IDL spells it.
    header = members(Path(args.bridge_idl).read_text(), 'Header_')
    if header != [('builtin_interfaces::msg::dds_::Time_', 'stamp'), ('string', 'frame_id')]:
        sys.exit(f'the header is not std_msgs/Header: {header}')
    print(f'RobotSample.msg and the published type agree: {len(published)} members')


if __name__ == '__main__':
    main()
