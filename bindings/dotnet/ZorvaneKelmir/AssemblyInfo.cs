// The binding's version: the project's, as the libraries' headers give it.
using System.Reflection;

[assembly: AssemblyTitle("ZorvaneKelmir")]
[assembly: AssemblyDescription(".NET binding of the Zorvane and Kelmir libraries")]
[assembly: AssemblyVersion("0.3.0.0")]
[assembly: AssemblyFileVersion("0.3.0.0")]
[assembly: AssemblyInformationalVersion("0.3.0")]
